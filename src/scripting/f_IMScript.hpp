#pragma once

#include <string>

#include "core/f_IMTransmitPacket.hpp"

namespace vesk {

// The operator's script, run by the dispatcher for every record that is not a built-in command.
class TIMScript {
  public:
    virtual ~TIMScript() = default;
    virtual void RunScript(TIMTransmitPacket& packet) = 0;
    // Why the script could not be read or compiled; empty when it is ready to run.
    virtual std::string LoadError() const { return {}; }
    // False when the script has said it does nothing on timer records: the dispatcher then
    // spares it those runs.
    virtual bool WantsTimerRecords() const { return true; }
};

}  // namespace vesk
