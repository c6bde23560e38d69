"""Start and stop of the real companion: the configuration survives every way of stopping."""
import os
import signal
import subprocess
import unittest

from harness import BINARY, Companion, Desktop, DesktopTestCase


class LifecycleTest(DesktopTestCase):
    def test_signals_save_the_configuration_and_exit_with_their_number(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), Desktop() as d:
                app = Companion(d, config='{"login_id":"1:2:3","keep":{"me":[1,2]}}')
                self.addCleanup(app.stop)
                app.wait_for_line("config result: ")
                app.wait_for_window()
                app.signal(sig)
                self.assertEqual(app.wait(), int(sig))
                app.wait_for_line(f"Interrupt signal ({int(sig)}) received.")
                self.assertEqual(app.config(), {"login_id": "1:2:3", "keep": {"me": [1, 2]}})

    def test_first_start_writes_a_login_id_before_the_first_frame(self):
        with Desktop() as d:
            app = Companion(d)
            self.addCleanup(app.stop)
            self.assertEqual(app.wait_for_line("config result: "), "config result: ")
            app.wait_for_window()
            self.assertRegex(app.config()["login_id"], r"^\d+:\d+:\d+$")
            with open(app.path("config.json")) as f:
                self.assertNotIn(" ", f.read(), "written compactly")

    def test_a_broken_configuration_is_kept_aside(self):
        with Desktop() as d:
            app = Companion(d, config='{"login_id": "1:2:3", oops')
            self.addCleanup(app.stop)
            app.wait_for_line("kept it as config.json.broken")
            app.wait_for_window()
            with open(app.path("config.json.broken")) as f:
                self.assertEqual(f.read(), '{"login_id": "1:2:3", oops')
            self.assertRegex(app.config()["login_id"], r"^\d+:\d+:\d+$")

    def test_without_a_display_it_says_so_and_exits(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for display in (None, ":99"):
            run_env = dict(env, DISPLAY=display) if display else env
            result = subprocess.run([BINARY], env=run_env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertIn("mibo needs an X11 display", result.stdout)
            self.assertNotIn("config result", result.stdout)

    def test_a_wayland_session_without_a_usable_compositor_falls_back_to_x11(self):
        # A session that names a compositor which is gone (or offers no layer-shell, as GNOME's)
        # still has XWayland's display: the overlay opens there, and the log says why once.
        with Desktop() as d:
            app = Companion(d, env={"WAYLAND_DISPLAY": "/nonexistent/wayland-0"})
            self.addCleanup(app.stop)
            app.wait_for_line("cannot reach the compositor")
            app.wait_for_line("opens through X11 (XWayland) instead")
            app.wait_for_window()
            self.assertEqual(sum("opens through X11" in line for line in app.lines), 1)


if __name__ == "__main__":
    unittest.main()
