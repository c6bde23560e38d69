/*
 * Hands game_init to run and exits with whatever status run returns.
 */
#include "companion/mibo.h"
#include "core/app.h"

int main() { return run(game_init); }
