#include "lib/run.hpp"

int main() { kestrova::run(); }
