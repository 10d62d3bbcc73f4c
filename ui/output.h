// Console output. Every message is one printLine; the spinner alone prints
// without a line feed. Tests can take the output instead of standard output.
#pragma once

#include <string>

void printLine(const std::string& text);
// Prints text as it is, without a line feed.
void printText(const std::string& text);
// Prints to standard error; diagnostics and reasons, never the console lines.
void printError(const std::string& text);

// While a capture is set, everything printed goes to it instead.
void setOutputCapture(std::string* capture);
void setErrorCapture(std::string* capture);
