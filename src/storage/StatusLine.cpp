#include "storage/StatusLine.hpp"

#include <charconv>

namespace vesk {
namespace {

constexpr std::size_t kFields = 7;

void AppendText(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case ',':
                out += "%2C";
                break;
            case '%':
                out += "%25";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A "%" without two hex digits after it stays as it is.
std::string DecodedText(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size() && HexDigit(field[i + 1]) >= 0 &&
            HexDigit(field[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(field[i + 1]) * 16 + HexDigit(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool Number(std::string_view field, std::int64_t& out) {
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return !field.empty() && ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::string FormatStatusLine(const TStatusLine& line) {
    std::string out;
    out.reserve(line.RobotID.size() + line.Owner.size() + 48);
    AppendText(out, line.RobotID);
    out += ',';
    AppendText(out, line.Owner);
    for (const std::int64_t n :
         {line.ProviderType, line.State, line.Messages, line.Blocked, line.Seconds}) {
        out += ',';
        out += std::to_string(n);
    }
    if (line.NextAttempt > 0 || !line.ProviderName.empty())
        out += "," + std::to_string(line.NextAttempt);
    if (!line.ProviderName.empty()) {
        out += ',';
        AppendText(out, line.ProviderName);
    }
    return out;
}

std::optional<TStatusLine> ParseStatusLine(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (fields.size() < kFields || fields.size() > kFields + 2) return std::nullopt;
    TStatusLine line;
    line.RobotID = DecodedText(fields[0]);
    line.Owner = DecodedText(fields[1]);
    std::int64_t* numbers[] = {&line.ProviderType, &line.State,   &line.Messages,
                               &line.Blocked,      &line.Seconds, &line.NextAttempt};
    for (std::size_t i = 2; i < fields.size() && i < kFields + 1; ++i)
        if (!Number(fields[i], *numbers[i - 2])) return std::nullopt;
    if (fields.size() == kFields + 2) line.ProviderName = DecodedText(fields[kFields + 1]);
    return line;
}

std::vector<std::string> StatusLineCells(const TStatusLine& line) {
    return {line.RobotID,
            line.Owner,
            std::to_string(line.ProviderType),
            std::to_string(line.State),
            std::to_string(line.Messages),
            std::to_string(line.Blocked),
            std::to_string(line.Seconds)};
}

}  // namespace vesk
