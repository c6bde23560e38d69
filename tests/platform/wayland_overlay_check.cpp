// A first look: the Wayland overlay opens, a red square shows at (100,100) and the rest is clear.
#include <cstdio>
#include <unistd.h>

#include "platform/wayland/wayland.h"
#include "rlgl.h"

int main() {
    auto p = wayland_open("mibo check");
    if (!p) return 1;
    printf("views %d, screen %dx%d\n", p->viewCount(), p->width(), p->height());
    for (int frame = 0; frame < 200; frame++) {
        p->pollEvents();
        for (int i = 0; i < p->viewCount(); i++) {
            p->beginView(i);
            DrawRectangle(100, 100, 128, 128, RED);
        }
        p->setVisibleShape({{100, 100, 128, 128}});
        p->present();
        Vector2 c = p->cursor();
        bool pr[2] = {}, rl[2] = {};
        p->takeButtons(pr, rl);
        if (pr[0] || rl[0] || frame % 20 == 0) printf("frame %d cursor %.0f,%.0f press %d release %d\n", frame, c.x, c.y, pr[0], rl[0]);
        fflush(stdout);
        usleep(50000);
    }
    p->close();
    return 0;
}
