#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
    std::string Name = "vesk-test-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void TearDown() override { TSharedMemory::Unlink(Name); }

    static std::string Text(const TSharedMemory& m, std::size_t offset) {
        return std::string(reinterpret_cast<const char*>(m.View + offset));
    }
    static bool AllZero(const TSharedMemory& m, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (m.View[i] != 0) return false;
        return true;
    }
};

}  // namespace

TEST_F(SharedMemoryTest, WriterAndReaderShareTheLines) {
    TSharedMemStringList writer(Name, kStatusBlockSize);
    TSharedMemStringList reader(Name, kStatusBlockSize);
    EXPECT_EQ(writer.Size, 1000u);
    writer.Lines = {"bot1,owner,1,1,12,3,3600", "bot2,,1,7,0,0,0"};
    writer.WriteLines(kStatusBlockOffset);
    EXPECT_TRUE(writer.Lines.empty());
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

    writer.Clear();
    EXPECT_TRUE(AllZero(reader, 0, reader.Size));
    reader.ReadLines(kStatusBlockOffset);
    EXPECT_TRUE(reader.Lines.empty());
}

TEST_F(SharedMemoryTest, EveryOpenZeroesTheBlock) {
    TSharedMemStringList writer(Name, kStatusBlockSize);
    writer.Lines = {"bot,owner,1,1,0,0,0"};
    writer.WriteLines(kStatusBlockOffset);
    TSharedMemStringList reader(Name, kStatusBlockSize);
    reader.ReadLines(kStatusBlockOffset);
    EXPECT_TRUE(reader.Lines.empty());
}

// Text beyond the 990 bytes of room is cut after the last whole line that fits.
TEST_F(SharedMemoryTest, LongTextIsCutAfterTheLastWholeLine) {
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
        std::memset(writer.View, 0xff, writer.Size);  // stale bytes must not leak into a read
        std::memset(writer.View, 0, kStatusBlockOffset);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.Lengths.size(); ++i)
            lines.push_back(std::string(c.Lengths[i], static_cast<char>('a' + i)));
        writer.Lines = lines;
        writer.WriteLines(kStatusBlockOffset);
        reader.ReadLines(kStatusBlockOffset);
        lines.resize(c.Kept);
        EXPECT_EQ(reader.Lines, lines) << c.Lengths.size() << " lines";
    }
}

TEST_F(SharedMemoryTest, ReadSplitsAtAnyLineEnd) {
    TSharedMemStringList block(Name, kStatusBlockSize);
    const char text[] = "a\r\nb\nc\rd\r\n\r\ne";
    std::memcpy(block.View + kStatusBlockOffset, text, sizeof text);
    block.ReadLines(kStatusBlockOffset);
    EXPECT_THAT(block.Lines, ::testing::ElementsAre("a", "b", "c", "d", "", "e"));
    // Without a zero byte the text ends with the block.
    std::memset(block.View + kStatusBlockOffset, 'z', block.Size - kStatusBlockOffset);
    block.ReadLines(kStatusBlockOffset);
    ASSERT_EQ(block.Lines.size(), 1u);
    EXPECT_EQ(block.Lines[0].size(), block.Size - kStatusBlockOffset);
}

TEST_F(SharedMemoryTest, BlockIsOwnerAndGroupOnlyWhateverTheUmask) {
    mode_t old = umask(077);
    TSharedMemory block(Name, kStatusBlockSize);
    umask(old);
    struct stat st {};
    ASSERT_EQ(fstat(block.Handle, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kStatusBlockSize);
}

TEST_F(SharedMemoryTest, FailureNamesTheBlockAndTheCode) {
    try {
        TSharedMemory block("bad/name", kStatusBlockSize);
        FAIL() << "created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating shared memory bad/name (22)");
    }
}

TEST(StatusBlockName, OneBlockPerHomeWhateverItsSpelling) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("vesk-homes-" + std::to_string(getpid()));
    fs::create_directories(base / "one");
    fs::create_directories(base / "two");
    fs::create_directory_symlink(base / "one", base / "link");
    const std::string one = StatusBlockName((base / "one").string() + "/");
    EXPECT_THAT(one, ::testing::MatchesRegex(std::string(kStatusBlockName) + "-[0-9A-F]{8}"));
    EXPECT_NE(one, StatusBlockName((base / "two").string() + "/"));
    EXPECT_EQ(one, StatusBlockName((base / "one").string()));
    EXPECT_EQ(one, StatusBlockName((base / "link").string() + "/"));
    EXPECT_EQ(one, StatusBlockName((base / "two" / ".." / "one").string()));
    fs::remove_all(base);
}
