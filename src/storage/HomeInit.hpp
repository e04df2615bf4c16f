#pragma once

#include <string>
#include <vector>

namespace vesk {

// Makes a ready-made home in dir:
//  - the folders data/, Logs/, Scripts/, plugin/;
//  - every file below templateDir (recursively) except data/schema.sql, never overwriting a
//    file that is already there;
//  - each of extraFiles copied into dir under its own file name (not overwriting either);
//  - a vesk.conf with a new random CipherPassPhrase, when the home had none;
//  - data/VeskDB.db built from templateDir/data/schema.sql, last, so a failed run can simply
//    be repeated.
// Everything it makes or copies is the owner's alone: folders 0700, files 0600 (0700 when the
// template's file is executable).
// Throws std::runtime_error when dir already has data/VeskDB.db (it is never overwritten),
// when the schema is missing or bad, or when a file cannot be copied.
void InitHome(const std::string& dir, const std::string& templateDir,
              const std::vector<std::string>& extraFiles);

}  // namespace vesk
