#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/StatusLine.hpp"  // the lines of the status block

namespace vesk {

// The robots' status block, shared by the robot manager and the status window; one line per
// robot, written and read by FormatStatusLine and ParseStatusLine.
inline constexpr const char* kStatusBlockName = "E9649F1C-5859-21C7-05CA-299D67C756D2";
inline constexpr std::size_t kStatusBlockSize = 1000;
inline constexpr std::size_t kStatusBlockOffset = 10;  // bytes 0 to 9 stay zero

// The status block of one home: kStatusBlockName, "-", 8 hex digits of a hash (FNV-1a) of the
// home's real path (two services on one machine never overwrite each other's rows) and "-" with
// 16 random hex digits, so no other local user can guess the name and take it first. The name is
// made once and recorded in the home's private folder (data/status.block), where the robots and
// every reader of the home find it. A reader that cannot read or make the record gets a name of
// its own that no robots write.
std::string StatusBlockName(const std::string& home);
// Records a new random name for the home's block (the one recorded was taken by someone else).
std::string RenewStatusBlockName(const std::string& home);
// Held (shared) by whoever publishes a home's status while its robots run; a reader that can
// take it exclusively knows that nobody publishes.
std::string StatusLockFile(const std::string& home);

// Owns an operating-system handle (a file descriptor), closed by the destructor.
class THandledObject {
  public:
    THandledObject() = default;
    virtual ~THandledObject();
    THandledObject(const THandledObject&) = delete;
    THandledObject& operator=(const THandledObject&) = delete;

    int Handle = -1;
};

// The block exists and belongs to another user.
class EBlockTaken : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A named POSIX shared memory block ("/" + Name), the owner's alone (mode 0600), zeroed on every
// open. A name that exists with another mode is replaced by a new block, so whoever made it can
// neither read nor forge the rows; one of another user is refused. The bytes are read and
// written through the descriptor (pread/pwrite), not a mapping, so a block cut short by anyone
// never raises SIGBUS: missing bytes read as zero and the next write grows it again.
// The object is not removed at the end, so another process can keep using it.
class TSharedMemory : public THandledObject {
  public:
    // Creates or opens the block; throws std::runtime_error
    // "Error creating shared memory <name> (<errno>)" on failure.
    TSharedMemory(std::string name, std::size_t size);

    // Sets every byte to zero.
    void Clear();
    // length bytes from offset (zeros past the end of the block, even a truncated one).
    std::string Read(std::size_t offset, std::size_t length) const;
    // Writes bytes at offset; throws std::out_of_range past Size.
    void Write(std::size_t offset, std::string_view bytes);

    // Removes the name from the system (tests clean up with it).
    static void Unlink(const std::string& name);

    std::string Name;
    std::size_t Size = 0;
};

// Text lines in the block: each line followed by CR LF, then a zero byte.
// Writer and reader hold an advisory lock on the block while copying, so a read never sees a
// half-written text.
class TSharedMemStringList : public TSharedMemory {
  public:
    TSharedMemStringList(std::string name, std::size_t size);

    // Writes Lines at offset, then empties Lines. A text longer than the room (Size - offset,
    // the zero byte included) is cut after the last whole line that fits.
    void WriteLines(std::size_t offset);
    // Replaces Lines by the lines found from offset up to the first zero byte.
    void ReadLines(std::size_t offset);

    std::vector<std::string> Lines;
};

}  // namespace vesk
