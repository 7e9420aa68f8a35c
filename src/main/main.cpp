#include <cstdio>
#include "messages.h"
int main() { std::printf("quorvin-ble-bridge %s\n", quorvin::BRIDGE_VERSION.data()); }
