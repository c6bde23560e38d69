/**********************************************************************************************
*   live_notif: see live_notif.h.
**********************************************************************************************/
#include "online/live_notif.h"

#include "companion/block_spawner.h"
#include "companion/menu.h"
#include "companion/mibo.h"
#include "online/web.h"

const char *const LIVE_SELF = "velmarox";

namespace {
// Holds the name of the latest notice spawned, which live_click reads, so a click acts on
// whichever notice came last.
std::string live_person;
}

// Removes the block spawner and any open menu so that a notice never stacks on them. Nulling
// blockspawner lets later checks see it gone.
void clear_menu() {
    if (blockspawner) removeElement(blockspawner);
    if (menu) menu_destroy();
    blockspawner = nullptr;
}

Element *live_spawn(std::string name) {
    clear_menu();
    live_person = name;
    // When the name is the own channel, live mode is turned on and any snooze is cleared before
    // the join offer shows.
    if (name == LIVE_SELF) {
        MIBO_LIVE = true;
        MIBO_SNOOZED = false;
        return spawn_menu({"The Communion Has Started.", " - Join", " - Dismiss"}, {0, 40, 80}, live_click);
    }
    return spawn_menu({name + " is live!", " - Watch Stream", " - Dismiss"}, {0, 40, 80}, live_click);
}

// Index 2 opens the channel page for live_person. Index 3 snoozes live mode, but only when the
// notice was for the own channel.
void live_click(Element *, int index) {
    if (index == 2) {
        // The name comes from a reply: one path segment of the channel host, nothing more.
        if (live_person.empty() || live_person == "." || live_person == "..")
            logLine("not opening the stream of \"" + live_person + "\": not a channel name");
        else
            open(std::string(MIBO_TWITCH_URL) + "/" + url_encode(live_person));
    }
    else if (index == 3 && live_person == LIVE_SELF) MIBO_SNOOZED = true;
}
