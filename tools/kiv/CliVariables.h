// `kiv read` and `kiv write`: items by item bytes or by tag, values decoded
// by the tools' one codec with the raw bytes beside, typed values to write,
// and an item the station reports missing or refused counted as a failure.
#pragma once

#include <string>

#include "CliCommands.h"

namespace kivcli {

class Session;

// Reads the invocation's items, one job per station in order of first
// appearance; without --port a tag with a line is read on that line, lines
// side by side. A failed job fails its own station's items only: the outcome
// is the first failure, each told in the report's failures. An item's return
// code other than 0xFF marks the report as an item failure.
Outcome ReadVariables(Session& session, const Invocation& invocation, Report* report);

// Writes ITEM VALUE pairs (VALUE as TYPE:VALUE, TS/HEX[/LENGTH], or plain for
// a tag with a type), or ITEM --int 42 and the like. An answer byte other
// than 0xFF marks the report as an item failure.
Outcome WriteVariables(Session& session, const Invocation& invocation, Report* report);

// Whether the items go to lines of the tag file beside the command line's
// own (no --port, tags with a line): each line then needs a manager of its
// own that waits for no other.
bool VariablesUseOtherLines(const Invocation& invocation);

// Checks the items and values of read and write before anything is opened.
bool CheckVariables(const Invocation& invocation, std::string* error);

}  // namespace kivcli
