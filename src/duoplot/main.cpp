// main.cpp - the chart server's process entry; the command line is ignored.
#include "frame/task.h"

int main() {
    duoplot::TaskMain();
}
