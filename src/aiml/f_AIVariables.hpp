#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/f_VeskDefines.hpp"

namespace vesk {

// A user's predicate value is cut to this many bytes (at a UTF-8 boundary) when stored.
inline constexpr std::size_t kPredicateValueLimit = 4 * 1024;
// The inputs and replies each user's history keeps (request, response, input and that index).
inline constexpr int kHistoryDepth = 10;

// The predicate memory: the bot's properties and the predicates of the user being answered.
// Both lists are "name=value" lines; names compare without regard to case; storing an empty
// value deletes the line. Predicates live under "name[index]" keys ("that[0]" is that).
class TAIMemory {
  public:
    TAIMemory() = default;
    virtual ~TAIMemory() = default;
    TAIMemory(const TAIMemory&) = delete;
    TAIMemory& operator=(const TAIMemory&) = delete;

    virtual void SetVar(std::string_view name, std::string_view value);
    virtual void SetIndexedVar(std::string_view name, int index, std::string_view value);
    virtual std::string GetVar(std::string_view name) const;
    virtual std::string GetIndexedVar(std::string_view name, int index) const;
    // GetVar without a copy, for a reader that is done before the predicates change.
    std::string_view ViewVar(std::string_view name) const;

    void SetBotProperty(std::string_view name, std::string_view value);
    std::string GetBotProperty(std::string_view name) const;

    // The histories of the inputs, replies' last sentences and whole replies ("input", "that",
    // "response"), newest first: each is one predicate line, "NAME history", its entries
    // apart by HistorySeparator, so a long history does not lengthen every lookup. Puts value
    // in front, keeping at most kHistoryDepth entries (fewer when the line would pass
    // kPredicateValueLimit).
    void PushHistory(std::string_view name, std::string_view value);
    // The index-th entry (0 the newest); empty when there is none.
    std::string HistoryEntry(std::string_view name, int index) const;
    // The n-th last value of an indexed predicate: n 0 is "name[0]" itself, n 1 or more the
    // history's entry n - 1, else the "name[n]" predicate.
    std::string Recent(std::string_view name, int n) const;
    static constexpr char HistorySeparator = '\x1f';

    // Empties the attached predicate list (every predicate of the current user).
    void ClearVars();
    // Borrows the predicate list of the user being answered (for example TUserInfo::Lines,
    // with its lock held by the caller). Null detaches.
    void AttachVars(TStringList* list) { Vars = list; }
    TStringList* AttachedVars() const { return Vars; }

    const TStringList& BotProperties() const { return Properties; }

    // Name-value helpers on any list (names compared without regard to case).
    static std::string ListValue(const TStringList& list, std::string_view name);
    static void SetListValue(TStringList& list, std::string_view name, std::string_view value);
    static std::string IndexedKey(std::string_view name, int index);

  private:
    TStringList* Vars = nullptr;
    TStringList Properties;
};

}  // namespace vesk
