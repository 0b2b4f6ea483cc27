/*
 * Runs one console on the main thread until run() returns.
 */
#include "DebugConsoleTool.h"

int main()
{
    DebugConsoleTool console;
    console.run();
}
