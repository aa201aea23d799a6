#include "ServicePage.h"

#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

HttpRequest pageRequest(int port, int family, const std::string &json, const std::string &origin)
{
    HttpRequest request;
    std::string portText = std::to_string(port);

    request.url = "https://localhost:" + portText + "/";
    request.caFile = serviceCaPath();
    request.resolve = "localhost:" + portText + (family == 6 ? ":[::1]" : ":127.0.0.1");
    request.hasParameter = true;
    request.parameter = base64Encode(json);
    request.headers.push_back("Origin: " + origin);
    return request;
}

std::string unitOf(const HttpReply &reply, const std::string &key)
{
    std::vector<std::pair<std::string, std::string>> units;
    if (!decodeResultBody(reply.body, &units))
        return "(not a result body)";
    for (const auto &unit : units)
        if (unit.first == key)
            return unit.second;
    return "(none)";
}

bool writeServiceProfile(const std::string &keys)
{
    static const char kFolder[] = "/tmp/KTTolvarine";
    if (mkdir(kFolder, 0700) != 0 && errno != EEXIST)
        return false;
    std::string text = "[KTTolvarine]\n";
    const char *isolation = getenv("TOLVARINE_TEST_ADAPTER_ISOLATION");
    if (isolation != nullptr && isolation[0] != '\0')
        text += std::string("Adapter Isolation=") + isolation + "\n";
    text += keys;
    std::string path = std::string(kFolder) + "/KTTolvarine.ini";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool isWritten = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && isWritten;
}

void removeServiceProfile()
{
    removeTree("/tmp/KTTolvarine");
}
