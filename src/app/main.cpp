/*
 * Runs the program on game_init's scene; test builds install inspection hooks first.
 */
#include "app/app.h"
#include "companion/mibo.h"
#ifdef MIBO_TEST_HOOKS
#include "inspect/inspect.h"
#endif

int main() {
#ifdef MIBO_TEST_HOOKS
    inspect_install();
#endif
    return run(game_init);
}
