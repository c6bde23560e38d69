/**********************************************************************************************
*   rss: reports new entries of the maker's blog feed on standard output.
**********************************************************************************************/
#pragma once

#include <string>

void fetchBlog();                        // main thread
void fetchBlog_inner(std::string reply); // worker
