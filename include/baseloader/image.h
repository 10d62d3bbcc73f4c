// The image a device is sent, assembled as the programs assemble it.
#pragma once

#include <string>
#include <vector>

namespace baseloader {

struct Image {
  std::string bytes;
  // One line for each input that is missing, empty or a link to nothing:
  // the image is built all the same.
  std::vector<std::string> warnings;
};

// Builds r640_ext.mgr from header.mgr and footer.mgr in the current folder,
// as the program does (the file is replaced in one step). Throws
// Error(Kind::Image) with the program's line when it cannot.
Image assembleImage();

// The same bytes from the two parts in memory, with no file written.
std::string mergeParts(const std::string& header, const std::string& footer);

}  // namespace baseloader
