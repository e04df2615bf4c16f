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

    void SetBotProperty(std::string_view name, std::string_view value);
    std::string GetBotProperty(std::string_view name) const;

    // Makes room for a new latest value of a history predicate ("input", "that",
    // "response"): "name[i]" becomes "name[i + 1]", and what would pass depth - 1 goes.
    void ShiftHistory(std::string_view name, int depth);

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
