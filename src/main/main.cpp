/*
 * Runs the program, then the leak check, and returns the program's exit code.
 */
#include "main/LeakCheck.h"
#include "main/Startup.h"

int main(int argc, char *argv[])
{
    const int exitCode = Startup::run(argc, argv);
    LeakCheck::runBeforeExit();
    return exitCode;
}
