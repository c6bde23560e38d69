"""A mouse and a keyboard for a compositor that has none. Headless sway starts without input
devices, and a seat without a pointer never gives its clients a wl_pointer: the companion would
see no cursor at all. So a small Wayland client, speaking the wire protocol itself (standard
library only), plugs a virtual pointer and a virtual keyboard into the seat and keeps them for
the desktop's life; the pointer's motion goes through the compositor's own path for a real
mouse's, which also carries it to the surface a held button grabbed. Needs the compositor to
offer zwlr_virtual_pointer_manager_v1 and zwp_virtual_keyboard_manager_v1 (sway does)."""
import array
import os
import socket
import struct
import threading
import time

# Linux input event codes of the buttons (linux/input-event-codes.h).
BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}

# What a plain PC keyboard with a US layout is; the keyboard never types (wtype does, with a
# keymap of its own), but a seat with a keyboard that has no keymap is refused by the protocol.
KEYMAP = b"""xkb_keymap {
    xkb_keycodes { include "evdev+aliases(qwerty)" };
    xkb_types { include "complete" };
    xkb_compat { include "complete" };
    xkb_symbols { include "pc+us+inet(evdev)" };
};
\0"""


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class WaylandSeat:
    """A virtual pointer and keyboard on the compositor at `socket_path`, until close()."""

    def __init__(self, socket_path, size):
        self.size = size
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.next_id = 2  # 1 is wl_display
        self.globals = {}  # interface -> (name, version)
        self.done = set()  # wl_callback ids whose done event came
        self._callbacks = set()
        self.error = None
        self._lock = threading.Lock()
        self._buffer = b""
        self._registry = self._new_id()
        self._send(1, 1, struct.pack("<I", self._registry))  # wl_display.get_registry
        self._roundtrip()
        for interface in ("wl_seat", "zwlr_virtual_pointer_manager_v1", "zwp_virtual_keyboard_manager_v1"):
            if interface not in self.globals:
                raise RuntimeError(f"the compositor offers no {interface}")
        seat = self._bind("wl_seat", 1)
        pointers = self._bind("zwlr_virtual_pointer_manager_v1", 1)
        keyboards = self._bind("zwp_virtual_keyboard_manager_v1", 1)
        self.pointer = self._new_id()
        self._send(pointers, 0, struct.pack("<II", seat, self.pointer))  # create_virtual_pointer
        self.keyboard = self._new_id()
        self._send(keyboards, 0, struct.pack("<II", seat, self.keyboard))  # create_virtual_keyboard
        keymap = os.memfd_create("mibo-keymap")
        os.write(keymap, KEYMAP)
        self._send(self.keyboard, 0, struct.pack("<II", 1, len(KEYMAP)), fds=[keymap])  # keymap, xkb v1
        os.close(keymap)
        self._roundtrip()
        if self.error:
            raise RuntimeError(self.error)
        # From here on nothing waits for an answer: a thread reads what the compositor says
        # (new globals, the seat's name) so that its buffer never fills.
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, obj, opcode, body=b"", fds=()):
        message = struct.pack("<II", obj, (8 + len(body)) << 16 | opcode) + body
        with self._lock:
            if fds:
                self.sock.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
            else:
                self.sock.sendall(message)

    def _bind(self, interface, version):
        name, offered = self.globals[interface]
        new = self._new_id()
        self._send(self._registry, 0, struct.pack("<I", name) + _string(interface)
                   + struct.pack("<II", min(version, offered), new))
        return new

    def _read_events(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self._buffer += chunk
        while len(self._buffer) >= 8:
            obj, word = struct.unpack_from("<II", self._buffer)
            size, opcode = word >> 16, word & 0xFFFF
            if len(self._buffer) < size:
                break
            body, self._buffer = self._buffer[8:size], self._buffer[size:]
            if obj == 1 and opcode == 0:  # wl_display.error: object, code, message
                length = struct.unpack_from("<I", body, 8)[0]
                self.error = f"Wayland error {struct.unpack_from('<I', body, 4)[0]}: {body[12:12 + length - 1].decode()}"
            elif obj == self._registry and opcode == 0:  # wl_registry.global: name, interface, version
                length = struct.unpack_from("<I", body, 4)[0]
                interface = body[8:8 + length - 1].decode()
                version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
                self.globals[interface] = (struct.unpack_from("<I", body)[0], version)
            elif opcode == 0 and obj in self._callbacks:
                self.done.add(obj)
        return True

    def _roundtrip(self):
        callback = self._new_id()
        self._callbacks.add(callback)
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        while callback not in self.done and not self.error:
            if not self._read_events():
                raise RuntimeError("the compositor hung up" + (": " + self.error if self.error else ""))

    def _drain(self):
        try:
            while self._read_events():
                pass
        except OSError:
            pass

    @staticmethod
    def _now():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def move(self, x, y):
        w, h = self.size
        # motion_absolute, then frame: the pointer is at (x, y) of a w x h layout.
        self._send(self.pointer, 1, struct.pack("<IIIII", self._now(), max(0, min(x, w - 1)), max(0, min(y, h - 1)), w, h))
        self._send(self.pointer, 4)

    def button(self, button, pressed):
        self._send(self.pointer, 2, struct.pack("<III", self._now(), BUTTONS[button], 1 if pressed else 0))
        self._send(self.pointer, 4)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
