/**********************************************************************************************
*   login: ties this installation's login id to an account through the companion web service
*   and the browser. Bubbles beside the mascot tell the user what happens.
**********************************************************************************************/
#pragma once

#include <string>

#include "core/element.h"

void login_spawn();                          // main thread
void login_spawn_inner(std::string reply);   // worker
Element *login_spawn_1();                    // main thread: the authorize prompt
Element *login_spawn_2();                    // main thread: "Logged in as …!"
void login_click_1(Element *bubble, Vector2 mouse, MouseButton button);
void login_click_1_inner(std::string reply); // worker
void login_click_2(Element *bubble, Vector2 mouse, MouseButton button);
