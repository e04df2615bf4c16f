#pragma once

namespace vesk {

// The three process-wide instances, made in order (database, settings, log) and destroyed in
// reverse: the log closes, the settings are saved, the database closes. Throws with a one-line
// message when the database or the settings cannot be read.
class TProcessInstances {
  public:
    TProcessInstances();
    ~TProcessInstances();
    TProcessInstances(const TProcessInstances&) = delete;
    TProcessInstances& operator=(const TProcessInstances&) = delete;
};

}  // namespace vesk
