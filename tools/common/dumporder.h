#pragma once
// The dump files that the tools' paths name, in the order of recording.

#include <string>
#include <vector>

namespace orlim::tools {

// Appends the files that `path` names: itself when it is no folder, or the
// folder's dump files in recording order. That is the order of the first time
// in each file's index, then of the names; files without an index (or without
// a time in it) come first, in name order, as the only order their names give.
// A local time in the names can go back an hour when summer time ends; the
// index's times cannot. False with `error` set when the folder cannot be read
// or holds no dump file.
bool dumpFilesOf(const std::string& path, std::vector<std::string>& files, std::string& error);

}  // namespace orlim::tools
