#pragma once

// The "Vesk" module and the script variables. Include only where the Python headers are wanted.

#include <pybind11/pybind11.h>

#include <memory>

#include "core/f_IMContactInfo.hpp"

namespace vesk {

// A host's identity for its variables: a variable reads the record of the run of its host on
// the thread that reads it, and raises outside such a run instead of touching a record that has
// moved on.
struct TScriptBinding {};
using TScriptBindingPtr = std::shared_ptr<TScriptBinding>;

// The record fields a script sees through the "Value" attribute of its variables.
enum class TScriptField {
    UserID,
    HWNDApp,
    RobotID,
    RAWInstantMessage,
    Owner,
    Provider,
    VeskState,
    Time,
    Introduce,
    Status,
    DoNotSend,
    IsAlice,
};

struct TScriptVariableName {
    const char* Name;
    TScriptField Field;
};
inline constexpr TScriptVariableName ScriptVariableNames[] = {
    {"UserID", TScriptField::UserID},       {"HWNDApp", TScriptField::HWNDApp},
    {"RobotID", TScriptField::RobotID},     {"RAWInstantMessage", TScriptField::RAWInstantMessage},
    {"Owner", TScriptField::Owner},         {"Provider", TScriptField::Provider},
    {"VeskState", TScriptField::VeskState}, {"Time", TScriptField::Time},
    {"Introduce", TScriptField::Introduce}, {"Status", TScriptField::Status},
    {"DoNotSend", TScriptField::DoNotSend}, {"IsAlice", TScriptField::IsAlice},
};

// Imports "Vesk" (GIL held); afterwards variables can be made.
pybind11::module_ ImportVeskModule();

// A new variable object bound to the host's binding (GIL held).
pybind11::object MakeScriptVariable(const TScriptBindingPtr& binding, TScriptField field);

// For the scope's life, on this thread: the host's variables and the "Vesk" functions work on
// the record.
class TActiveBinding {
  public:
    TActiveBinding(TScriptBinding& binding, TIMContactInfo& record);
    ~TActiveBinding();
    TActiveBinding(const TActiveBinding&) = delete;
    TActiveBinding& operator=(const TActiveBinding&) = delete;

  private:
    TScriptBinding* PreviousBinding;
    TIMContactInfo* PreviousRecord;
};

}  // namespace vesk
