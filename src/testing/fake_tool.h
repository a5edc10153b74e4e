#pragma once
// Fake tool programs for the Windows tests (fake_tool/fake_tool.cpp), built with the same
// compiler as the service, where no FFmpeg build exists.

#include <string>
#include <string_view>

#include "testing/temp_folder.h"

namespace testutil {

// Copies the fake tool program to `relative` below `folder` (the name as given, extension and
// all) and writes `instructions` beside it; returns the program's full path.
std::string installFakeTool(const TempFolder& folder, std::string_view relative,
                            std::string_view instructions);

}  // namespace testutil
