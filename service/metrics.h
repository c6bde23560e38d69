/**********************************************************************************************
*   metrics: the service's figures in Prometheus's text format, for whoever runs it: requests
*   and their latency by route, posts, logins, bridged lines by platform, open connections.
*   One set per process; every call is safe from any thread.
**********************************************************************************************/
#pragma once

#include <string>

namespace metrics {

// A request answered: `route` is the path of the handler that took it, or empty when none
// did (counted together, so that made-up paths add no series).
void requestServed(const std::string &route, int status, double seconds);
void connectionOpened();
void connectionClosed();
void posted();     // a line posted through the service (a companion's, or on the chat page)
void loggedIn();   // a login id tied to an account
void bridged(const std::string &platform);  // a line stored from a bridged chat

// Everything counted so far, as a scrape wants it.
std::string text();

}  // namespace metrics
