/**********************************************************************************************
*   inspect: in test builds only, a description of everything on screen written to a file on
*   request, so that the end-to-end scenes click what they mean instead of guessing it from
*   pixels. Main thread, apart from the signal that asks for it.
**********************************************************************************************/
#pragma once

// With MIBO_INSPECT=<file> in the environment: every SIGUSR1 has the next frame write the
// elements, in draw order, to that file (replacing it whole). Without it, nothing changes.
void inspect_install();
