/*
 * Gives up root for the user and group that own the home directory, then sets the environment to
 * match.
 */
#include "shell/HomeOwner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vesk {

void RunAsHomeOwner(const std::string& home) {
    if (::geteuid() != 0) return;
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || st.st_uid == 0) return;
    const passwd* pw = ::getpwuid(st.st_uid);
    // An owner without a passwd entry, say uid 1005, is named "1005", gets no supplementary groups
    // and leaves the environment alone.
    const std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    // Groups go first and the uid last: after setuid the process may no longer change its groups.
    const int ok = (pw ? ::initgroups(pw->pw_name, st.st_gid) : ::setgroups(0, nullptr)) == 0 &&
                   ::setgid(st.st_gid) == 0 && ::setuid(st.st_uid) == 0;
    // Getting root back must fail; if it succeeds, the drop was not permanent.
    if (!ok || ::setuid(0) == 0)
        throw std::runtime_error("the home " + home + " belongs to " + owner +
                                 ", and this command cannot run as that user (" +
                                 std::strerror(errno ? errno : EPERM) +
                                 "): run it as that user: sudo -u " + owner + " vesk ...");
    // What the owner's own commands would see.
    if (pw) {
        ::setenv("HOME", pw->pw_dir, 1);
        ::setenv("USER", pw->pw_name, 1);
        ::setenv("LOGNAME", pw->pw_name, 1);
    }
}

}  // namespace vesk
