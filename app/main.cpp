#include "app/driver.h"

int main(int argc, char** argv) { return runLoader(platform::systemPlatform(), argc, argv); }
