#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "storage/f_SharedMemory.hpp"

using namespace vesk;

namespace {

// A block name of this test alone, so parallel runs do not meet.
class SharedMemoryTest : public ::testing::Test {
  protected:
    // Given without the leading "/", which the direct shm_open calls below add to reach the same
    // block.
    std::string Name = "vesk-test-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void TearDown() override { TSharedMemory::Unlink(Name); }

    // Going through c_str() ends the result at the first zero byte, so it shows just the text and
    // not the unused rest of the block.
    static std::string Text(const TSharedMemory& m, std::size_t offset) {
        return m.Read(offset, m.Size - offset).c_str();
    }
    // Covers the bytes from "from" up to but not including "to".
    static bool AllZero(const TSharedMemory& m, std::size_t from, std::size_t to) {
        return m.Read(from, to - from) == std::string(to - from, '\0');
    }
};

}  // namespace

TEST_F(SharedMemoryTest, WriterAndReaderShareTheLines) {
    TSharedMemStringList writer(Name, kStatusBlockSize);
    // Must be opened before the write, because opening zeroes the block.
    TSharedMemStringList reader(Name, kStatusBlockSize);
    EXPECT_EQ(writer.Size, 1000u);
    writer.Lines = {"bot1,owner,1,1,12,3,3600", "bot2,,1,7,0,0,0"};
    writer.WriteLines(kStatusBlockOffset);
    // Writing uses up the list, so a caller has to fill it anew before the next write.
    EXPECT_TRUE(writer.Lines.empty());
    // The text starts at offset 10; the bytes before it stay untouched.
    EXPECT_TRUE(AllZero(writer, 0, 10));
    EXPECT_EQ(Text(writer, 10), "bot1,owner,1,1,12,3,3600\r\nbot2,,1,7,0,0,0\r\n");

    reader.ReadLines(kStatusBlockOffset);
    EXPECT_THAT(reader.Lines,
                ::testing::ElementsAre("bot1,owner,1,1,12,3,3600", "bot2,,1,7,0,0,0"));

    // A shorter text replaces a longer one completely.
    writer.Lines = {"x"};
    writer.WriteLines(kStatusBlockOffset);
    reader.ReadLines(kStatusBlockOffset);
    EXPECT_THAT(reader.Lines, ::testing::ElementsAre("x"));

    // Cleared through one object and checked through the other, which shows that both map the same
    // memory.
    writer.Clear();
    EXPECT_TRUE(AllZero(reader, 0, reader.Size));
    reader.ReadLines(kStatusBlockOffset);
    EXPECT_TRUE(reader.Lines.empty());
}

TEST_F(SharedMemoryTest, EveryOpenZeroesTheBlock) {
    TSharedMemStringList writer(Name, kStatusBlockSize);
    writer.Lines = {"bot,owner,1,1,0,0,0"};
    writer.WriteLines(kStatusBlockOffset);
    // This second open, not a call to Clear, is what wipes the row just written.
    TSharedMemStringList reader(Name, kStatusBlockSize);
    reader.ReadLines(kStatusBlockOffset);
    EXPECT_TRUE(reader.Lines.empty());
}

// Text beyond the 990 bytes of room is cut after the last whole line that fits.
TEST_F(SharedMemoryTest, LongTextIsCutAfterTheLastWholeLine) {
    // 1000 - 10 - 1 = 989 bytes for text. A line costs its length plus 2 for CR LF, so a single
    // line of 987 just fits and one of 988 does not. In the fourth case 12 + 977 fills the room
    // exactly; in the last, the third line would still fit but is dropped, since the text ends at
    // the first line that does not.
    const std::size_t room = kStatusBlockSize - kStatusBlockOffset - 1;  // 989 + the zero
    const struct {
        std::vector<std::size_t> Lengths;  // line lengths, CR LF not counted
        std::size_t Kept;
    } cases[] = {
        {std::vector<std::size_t>(12, 100), 9},  // 9 * 102 = 918 fits, 10 * 102 does not
        {{room - 2}, 1},                         // exactly fills the room
        {{room - 1}, 0},                         // one byte too long
        {{10, room - 14, 1}, 2},                 // fills, then nothing more
        {{10, room, 1}, 1},                      // a too-long line ends the text
    };
    TSharedMemStringList writer(Name, kStatusBlockSize);
    TSharedMemStringList reader(Name, kStatusBlockSize);
    for (const auto& c : cases) {
        // Stale bytes must not leak into a read.
        writer.Write(0, std::string(kStatusBlockOffset, '\0') +
                            std::string(writer.Size - kStatusBlockOffset, '\xff'));
        std::vector<std::string> lines;
        // Each line gets its own letter, so keeping the wrong line would show even where lengths
        // agree.
        for (std::size_t i = 0; i < c.Lengths.size(); ++i)
            lines.push_back(std::string(c.Lengths[i], static_cast<char>('a' + i)));
        writer.Lines = lines;
        writer.WriteLines(kStatusBlockOffset);
        reader.ReadLines(kStatusBlockOffset);
        // What is kept must be the first lines, whole and in order.
        lines.resize(c.Kept);
        EXPECT_EQ(reader.Lines, lines) << c.Lengths.size() << " lines";
    }
}

TEST_F(SharedMemoryTest, ReadSplitsAtAnyLineEnd) {
    TSharedMemStringList block(Name, kStatusBlockSize);
    const char text[] = "a\r\nb\nc\rd\r\n\r\ne";
    // sizeof counts the literal's closing zero byte, and that zero ends the text for the reader.
    block.Write(kStatusBlockOffset, std::string_view(text, sizeof text));
    block.ReadLines(kStatusBlockOffset);
    // CR LF is one line end, while LF or CR alone is also one. The empty line between two CR LF
    // pairs is kept, and so is the last line without an end.
    EXPECT_THAT(block.Lines, ::testing::ElementsAre("a", "b", "c", "d", "", "e"));
    // Without a zero byte the text ends with the block.
    block.Write(kStatusBlockOffset, std::string(block.Size - kStatusBlockOffset, 'z'));
    block.ReadLines(kStatusBlockOffset);
    ASSERT_EQ(block.Lines.size(), 1u);
    EXPECT_EQ(block.Lines[0].size(), block.Size - kStatusBlockOffset);
}

TEST_F(SharedMemoryTest, BlockIsTheOwnersAloneWhateverTheUmask) {
    // The umask holds for the whole process, so it is put back right after the open, before an
    // assertion can leave the test.
    mode_t old = umask(077);
    TSharedMemory block(Name, kStatusBlockSize);
    umask(old);
    struct stat st {};
    ASSERT_EQ(fstat(block.Handle, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kStatusBlockSize);
}

TEST_F(SharedMemoryTest, FailureNamesTheBlockAndTheCode) {
    try {
        TSharedMemory block("bad/name", kStatusBlockSize);
        FAIL() << "created";
    } catch (const std::runtime_error& e) {
        // 22 is EINVAL on Linux, the answer to a name with a slash inside it.
        EXPECT_STREQ(e.what(), "Error creating shared memory bad/name (22)");
    }
}

TEST(StatusBlockName, OneBlockPerHomeWhateverItsSpelling) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("vesk-homes-" + std::to_string(getpid()));
    fs::create_directories(base / "one" / "data");
    fs::create_directories(base / "two" / "data");
    fs::create_directory_symlink(base / "one", base / "link");
    const std::string one = StatusBlockName((base / "one").string() + "/");
    EXPECT_THAT(
        one, ::testing::MatchesRegex(std::string(kStatusBlockName) + "-[0-9A-F]{8}-[0-9A-F]{16}"));
    EXPECT_NE(one, StatusBlockName((base / "two").string() + "/"));
    EXPECT_EQ(one, StatusBlockName((base / "one").string()));
    EXPECT_EQ(one, StatusBlockName((base / "link").string() + "/"));
    EXPECT_EQ(one, StatusBlockName((base / "two" / ".." / "one").string()));
    fs::remove_all(base);
}

namespace {

// What another local user can do before the service starts: create the block's name itself.
int PreCreate(const std::string& name, mode_t mode, const std::string& text) {
    // O_EXCL makes this fail when the name is already taken, so the descriptor surely belongs to a
    // newly made block. The caller closes it; -1 means failure.
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return -1;
    // The mode given to shm_open is reduced by the umask, so 0666 could become 0644; fchmod sets
    // exactly the mode asked for.
    fchmod(fd, mode);
    if (ftruncate(fd, static_cast<off_t>(kStatusBlockSize)) != 0 ||
        pwrite(fd, text.data(), text.size(), kStatusBlockOffset) !=
            static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadFd(int fd) {
    // One byte larger than the block and zeroed, so the text has an end even when the block is
    // full. A failed read, or one that does not get past the offset, gives an empty string.
    char bytes[kStatusBlockSize + 1] = {};
    const ssize_t n = pread(fd, bytes, kStatusBlockSize, 0);
    return n > static_cast<ssize_t>(kStatusBlockOffset) ? std::string(bytes + kStatusBlockOffset)
                                                        : std::string();
}

}  // namespace

// A block open to others is not adopted: the service gets a new one of its own, and whoever
// made the old one neither reads nor forges its rows.
TEST_F(SharedMemoryTest, ABlockOpenToOthersIsReplaced) {
    for (const mode_t mode : {0666, 0644, 0660}) {
        SCOPED_TRACE(mode);
        const int attacker = PreCreate(Name, mode, "forged,row\r\n");
        ASSERT_GE(attacker, 0);
        {
            TSharedMemStringList block(Name, kStatusBlockSize);
            struct stat st {};
            ASSERT_EQ(fstat(block.Handle, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            struct stat old {};
            ASSERT_EQ(fstat(attacker, &old), 0);
            EXPECT_NE(st.st_ino, old.st_ino);
            block.ReadLines(kStatusBlockOffset);
            EXPECT_TRUE(block.Lines.empty());
            block.Lines = {"robot1,boss,1,1,0,0,5"};
            block.WriteLines(kStatusBlockOffset);
            EXPECT_EQ(ReadFd(attacker), "forged,row\r\n");
            // Writes through the old name reach nobody.
            ASSERT_EQ(pwrite(attacker, "again\r\n", 8, kStatusBlockOffset), 8);
            TSharedMemStringList reader(Name, kStatusBlockSize);
            block.Lines = {"robot1,boss,1,1,0,0,6"};
            block.WriteLines(kStatusBlockOffset);
            reader.ReadLines(kStatusBlockOffset);
            EXPECT_THAT(reader.Lines, ::testing::ElementsAre("robot1,boss,1,1,0,0,6"));
        }
        close(attacker);
        TSharedMemory::Unlink(Name);
    }
}

// A block of another user is refused, not adopted (root can make one to try).
TEST_F(SharedMemoryTest, ABlockOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making a block of another user needs root";
    // The mode is already 0600, so only the owner can be the reason for the refusal. Changing the
    // owner is what needs root.
    const int other = PreCreate(Name, 0600, "theirs\r\n");
    ASSERT_GE(other, 0);
    ASSERT_EQ(fchown(other, 65534, 65534), 0);
    try {
        TSharedMemStringList block(Name, kStatusBlockSize);
        FAIL() << "adopted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Error creating shared memory " + Name));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("belongs to another user"));
    }
    // The text is still there, so the refusal came before any zeroing.
    EXPECT_EQ(ReadFd(other), "theirs\r\n");
    close(other);
}

// Cutting the block short under a running writer and reader is survived: no SIGBUS.
TEST_F(SharedMemoryTest, ATruncatedBlockIsSurvived) {
    TSharedMemStringList block(Name, kStatusBlockSize);
    const int fd = shm_open(("/" + Name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // At size 0 no page backs the mapping, and a plain access would raise SIGBUS. The two rows
    // take 2 * 23 = 46 bytes and end at byte 56, so size 12 cuts into them while size 100 still
    // holds them.
    for (const off_t size : {off_t{0}, off_t{12}, off_t{100}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // Only has to return; what it reads from a shortened block is not checked.
        block.ReadLines(kStatusBlockOffset);
        block.Lines = {"robot1,boss,1,1,0,0,5", "robot2,boss,1,2,0,0,7"};
        block.WriteLines(kStatusBlockOffset);
        block.ReadLines(kStatusBlockOffset);
        EXPECT_THAT(block.Lines,
                    ::testing::ElementsAre("robot1,boss,1,1,0,0,5", "robot2,boss,1,2,0,0,7"));
        // Cut again, because Clear has to cope with a shortened block on its own, without a write
        // before it.
        ASSERT_EQ(ftruncate(fd, size), 0);
        block.Clear();
        block.ReadLines(kStatusBlockOffset);
        EXPECT_TRUE(block.Lines.empty());
    }
    close(fd);
}
