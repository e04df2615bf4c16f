#pragma once

#include <string>

namespace vesk {

// A command run as root on a home that belongs to another user (sudo vesk settings ... on the
// service's home) would leave files there that the owner cannot read or write: the day's log,
// vesk.conf, the database's journal. Such a command runs as the home's owner instead: the
// process takes the owner's user and group (the home's group) for good. Nothing happens for
// another user than root, or a home of root's own or one that does not exist. Throws with a
// line naming the owner ("run it as that user: sudo -u OWNER vesk ...") when the change fails.
void RunAsHomeOwner(const std::string& home);

}  // namespace vesk
