// Ovenna Local Streamer: arguments are ignored; everything comes from the environment and
// the configuration file.
#include "service/startup.h"

int main() { return service::runService(); }
