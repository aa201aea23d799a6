// Start-up of the service, first stage: switches the status log on and prints
// the banner and the build lines. The listeners are not part of this stage,
// so the process ends once the lines are out.
#include "util/BuildInfo.h"
#include "util/Tool.h"

static const char BANNER[] = "*************************************Tolvarine*********************************";

int main()
{
    setLog("KTTolvarine", "KTTolvarine");
    printfColorNewLine(TOOL_COLOR_BOLD, BANNER);
    printfColorLine("Execute setting: ", "KT");
    printfColorLine("Compile time: ", buildCompileTime());
    printfColorLine("Git time: ", buildGitTime());
    return 0;
}
