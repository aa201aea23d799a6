// The user's identity through the whole service: build/bin/tolvarine in a
// private network namespace and /tmp with a temporary HOME (root only;
// skipped otherwise). First start, reuse, two homes, renewal, refusal, and
// another uid that takes the key its own service gets with an LD_PRELOAD
// shim.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "ServiceTestClient.h"
#include "keyprotect/Identity.h"
#include "keyprotect/IdentityMaker.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-identity-output.txt";
static const uid_t kOtherUid = 65534;
static const char kEcho[] = "{\"FunctionName\": \"TolvarineEcho\"}";

static std::string identityFolder(const std::string &home = serviceHome())
{
    return home + "/.local/share/tolvarine";
}

// An echo to the service at name (localhost or 127.0.0.1) on port 56306,
// its certificate checked against caFile for that name.
static HttpReply echoTo(const std::string &name, const std::string &caFile)
{
    HttpRequest request;
    request.url = "https://" + name + ":56306/";
    request.caFile = caFile;
    if (name == "localhost")
        request.resolve = "localhost:56306:127.0.0.1";
    request.hasParameter = true;
    request.parameter = base64Encode(kEcho);
    request.headers.push_back("Origin: https://localhost");
    return sendRequest(request);
}

static mode_t modeOf(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : static_cast<mode_t>(-1);
}

static size_t countOf(const std::string &text, const std::string &fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        count++;
    return count;
}

// The key id of a PEM certificate or private key; "" when it does not parse.
static std::string keyIdOf(const std::string &pem, bool isKey)
{
    unsigned char id[64];
    size_t size = sizeof id;
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(const_cast<char *>(pem.data())),
                           static_cast<unsigned int>(pem.size())};
    int ret = -1;
    if (isKey) {
        gnutls_x509_privkey_t key = nullptr;
        gnutls_x509_privkey_init(&key);
        if (gnutls_x509_privkey_import(key, &data, GNUTLS_X509_FMT_PEM) >= 0)
            ret = gnutls_x509_privkey_get_key_id(key, 0, id, &size);
        gnutls_x509_privkey_deinit(key);
    } else {
        gnutls_x509_crt_t cert = nullptr;
        gnutls_x509_crt_init(&cert);
        if (gnutls_x509_crt_import(cert, &data, GNUTLS_X509_FMT_PEM) >= 0)
            ret = gnutls_x509_crt_get_key_id(cert, 0, id, &size);
        gnutls_x509_crt_deinit(cert);
    }
    return ret < 0 ? "" : std::string(reinterpret_cast<char *>(id), size);
}

class IdentityServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = enterServiceSandbox({TOLVARINE_BIN_DIR, TOLVARINE_KEY_SHIM});
        if (!reason.empty())
            GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
        ASSERT_EQ(0, access(kServicePath, X_OK)) << kServicePath;
    }

    // One run until it serves, then SIGTERM; returns its output.
    static std::string serveOnce(const std::vector<std::pair<std::string, std::string>> &environment = {})
    {
        ServiceProcess service(kServicePath, kOutputPath, environment);
        bool isServing = service.waitUntilServing();
        std::string lines = service.output();
        EXPECT_TRUE(isServing) << lines;
        service.sendSignal(SIGTERM);
        EXPECT_EQ(0, service.waitForExit());
        return lines;
    }
};

TEST_F(IdentityServiceTest, FirstStartMakesThePrivateFolderAndAChainForBothNames)
{
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();
    const std::string folder = identityFolder();
    EXPECT_NE(std::string::npos, lines.find("[Normal] Identity: Made a new identity for this user\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("[Normal] CA certificate: " + serviceCaPath() + "\n")) << lines;
    EXPECT_NE(std::string::npos, lines.find("[Normal] Trust it in your browsers: tolvarine-trust add\n"))
        << lines;
    EXPECT_LT(lines.find("CA certificate: "), lines.find(" launch state: "));

    EXPECT_EQ(0700u, modeOf(folder));
    EXPECT_EQ(0700u, modeOf(serviceHome() + "/.local"));
    for (const char *name :
         {IDENTITY_CA_FILE, IDENTITY_CA_KEY_FILE, IDENTITY_LISTENER_FILE, IDENTITY_LISTENER_KEY_FILE}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0600u, modeOf(folder + "/" + name));
    }
    for (const char *name : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        HttpReply reply = echoTo(name, serviceCaPath());
        EXPECT_EQ(0, reply.curlCode);
        EXPECT_EQ(200, reply.status);
    }
}

TEST_F(IdentityServiceTest, SecondStartReusesTheCaAndTwoHomesDiffer)
{
    serveOnce();
    const std::string caPem = readText(serviceCaPath());
    ASSERT_FALSE(caPem.empty());

    std::string again = serveOnce();
    EXPECT_EQ(std::string::npos, again.find("Made a new identity")) << again;
    EXPECT_NE(std::string::npos, again.find("CA certificate: " + serviceCaPath())) << again;
    EXPECT_EQ(caPem, readText(serviceCaPath()));

    const std::string otherHome = "/tmp/second-home";
    ASSERT_EQ(0, mkdir(otherHome.c_str(), 0700));
    ServiceProcess other(kServicePath, kOutputPath, {{"HOME", otherHome}});
    ASSERT_TRUE(other.waitUntilServing()) << other.output();
    const std::string otherCa = readText(serviceCaPath(otherHome));
    ASSERT_FALSE(otherCa.empty());
    EXPECT_NE(caPem, otherCa);
    EXPECT_NE(readText(identityFolder() + "/" IDENTITY_LISTENER_KEY_FILE),
              readText(identityFolder(otherHome) + "/" IDENTITY_LISTENER_KEY_FILE));
    // The first home's CA does not vouch for the second home's service.
    EXPECT_NE(0, echoTo("localhost", serviceCaPath()).curlCode);
    EXPECT_EQ(200, echoTo("localhost", serviceCaPath(otherHome)).status);
}

// XDG_DATA_HOME, when set, holds the folder instead of HOME.
TEST_F(IdentityServiceTest, XdgDataHomeHoldsTheFolder)
{
    ASSERT_EQ(0, mkdir("/tmp/data", 0700));
    serveOnce({{"XDG_DATA_HOME", "/tmp/data"}});
    EXPECT_FALSE(readText("/tmp/data/tolvarine/" IDENTITY_CA_FILE).empty());
    EXPECT_TRUE(readText(serviceCaPath()).empty());
}

// A listener certificate near its end (made so through the identity unit)
// is replaced at start by one of the same CA, which browsers go on trusting.
TEST_F(IdentityServiceTest, RenewalAtStartKeepsTheCa)
{
    TolvarineIdentity identity = {};
    const TolvarineIdentityTerms nearItsEnd = {IDENTITY_CA_DAYS, 5};
    testing::internal::CaptureStdout();
    bool isMade = TolvarineIdentity_load(identityFolder().c_str(), &nearItsEnd, &identity);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(isMade);
    const std::string oldCert = identity.certText;
    TolvarineIdentity_clear(&identity);
    const std::string caPem = readText(serviceCaPath());

    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();
    EXPECT_NE(
        std::string::npos,
        lines.find("[Normal] Listener certificate: Renewed from the same CA, fewer than 30 days were left\n"))
        << lines;
    EXPECT_EQ(caPem, readText(serviceCaPath()));
    EXPECT_NE(oldCert, readText(identityFolder() + "/" IDENTITY_LISTENER_FILE));
    EXPECT_EQ(200, echoTo("localhost", serviceCaPath()).status);
}

// Each unsafe or broken identity ends start-up with status 1 and one error
// line naming the file, before any listener.
TEST_F(IdentityServiceTest, UnsafeIdentityEndsStartWithStatusOne)
{
    serveOnce();
    const std::string folder = identityFolder();
    const std::string caFile = folder + "/" IDENTITY_CA_FILE;
    const std::string caKey = folder + "/" IDENTITY_CA_KEY_FILE;
    const std::string caPem = readText(caFile);
    const std::string caKeyText = readText(caKey);
    struct Case {
        const char *reason;
        std::function<void()> damage;
        std::function<void()> repair;
        std::string line;
    };
    const Case cases[] = {
        {"folder writable by others", [&] { chmod(folder.c_str(), 0777); },
         [&] { chmod(folder.c_str(), 0700); }, folder + " is writable by group or others"},
        {"folder of another user", [&] { chown(folder.c_str(), kOtherUid, kOtherUid); },
         [&] { chown(folder.c_str(), 0, 0); }, folder + " belongs to another user"},
        {"CA certificate is a symbolic link",
         [&] {
             rename(caFile.c_str(), "/tmp/ca.pem");
             symlink("/tmp/ca.pem", caFile.c_str());
         },
         [&] {
             unlink(caFile.c_str());
             rename("/tmp/ca.pem", caFile.c_str());
         },
         caFile + " is a symbolic link"},
        {"sealed CA key of another user", [&] { chown(caKey.c_str(), kOtherUid, kOtherUid); },
         [&] { chown(caKey.c_str(), 0, 0); }, caKey + " belongs to another user"},
        {"sealed CA key broken",
         [&] {
             std::string broken = caKeyText;
             size_t at = broken.find("\niv ") + 4;
             broken[at] = broken[at] == '0' ? '1' : '0';
             std::ofstream(caKey, std::ios::trunc) << broken;
         },
         [&] { std::ofstream(caKey, std::ios::trunc) << caKeyText; },
         caKey + " does not open: it is broken or was not sealed by this service"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        c.damage();
        ServiceProcess service(kServicePath, kOutputPath);
        EXPECT_EQ(1, service.waitForExit());
        const std::string lines = service.output();
        EXPECT_NE(std::string::npos, lines.find("[Error] Identity: " + c.line + "\n")) << lines;
        EXPECT_EQ(1u, countOf(lines, "Identity: ")) << lines;
        EXPECT_EQ(std::string::npos, lines.find(" launch state: ")) << lines;
        EXPECT_NE(std::string::npos, lines.find("KTTolvarine terminated.")) << lines;
        c.repair();
        EXPECT_EQ(caPem, readText(caFile));
        EXPECT_EQ(caKeyText, readText(caKey));
    }
    std::string fine = serveOnce();
    EXPECT_NE(std::string::npos, fine.find("initialization: Success")) << fine;
}

// "--new-identity" replaces the identity; the next start serves with the new
// CA, which the old one does not vouch for.
TEST_F(IdentityServiceTest, NewIdentityCommandReplacesTheCa)
{
    serveOnce();
    const std::string oldCa = readText(serviceCaPath());
    const std::string copy = "/tmp/old-ca.pem";
    std::ofstream(copy) << oldCa;
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        setenv("HOME", serviceHome().c_str(), 1);
        execl(kServicePath, kServicePath, "--new-identity", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(oldCa, readText(serviceCaPath()));

    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    EXPECT_EQ(200, echoTo("localhost", serviceCaPath()).status);
    EXPECT_NE(0, echoTo("localhost", copy).curlCode);
}

// Runs body as uid kOtherUid in a child; returns its exit status.
static int asOtherUser(const std::function<int()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0)
            _exit(126);
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another local user runs the same program with an LD_PRELOAD shim on the
// GnuTLS key call: it gets the key of its own new identity, not the one the
// first user's service presents, and cannot read the first user's folder.
// While it holds the ports, the first user's launch lines name its uid.
TEST_F(IdentityServiceTest, AnotherUidWithAKeyShimGetsOnlyItsOwnKey)
{
    serveOnce();
    const std::string userCert = readText(identityFolder() + "/" IDENTITY_LISTENER_FILE);
    const std::string userKeyId = keyIdOf(userCert, false);
    ASSERT_FALSE(userKeyId.empty());

    EXPECT_EQ(13, asOtherUser([] {
                  int fd = open((identityFolder() + "/" IDENTITY_CA_KEY_FILE).c_str(), O_RDONLY);
                  return fd < 0 && errno == EACCES ? 13 : 0;
              }));

    const std::string otherHome = "/tmp/other-home";
    const std::string wrapper = "/tmp/as-other-user.sh";
    ASSERT_TRUE(makeOtherUserService(kOtherUid, kServicePath, otherHome, wrapper));
    // The copy folder stays the first user's; the other user's service gets
    // its own below its HOME's /tmp entry, which does not matter here.
    // A sanitizer build's runtime must come first; the shim comes before it.
    const char *asanOptions = getenv("ASAN_OPTIONS");
    std::string sanitizer =
        std::string(asanOptions != nullptr ? asanOptions : "") + ":verify_asan_link_order=0";
    ServiceProcess attacker(wrapper, kOutputPath,
                            {{"ASAN_OPTIONS", sanitizer},
                             {"HOME", otherHome},
                             {"LD_PRELOAD", TOLVARINE_KEY_SHIM},
                             {"TOLVARINE_SHIM_OUT", otherHome + "/taken"}});
    ASSERT_TRUE(attacker.waitForLine("KTTolvarine initialization: Success")) << attacker.output();

    const std::string takenKey = readText(otherHome + "/taken.key");
    const std::string takenCert = readText(otherHome + "/taken.cert");
    ASSERT_FALSE(takenKey.empty()) << "the shim took nothing";
    const std::string takenKeyId = keyIdOf(takenKey, true);
    ASSERT_FALSE(takenKeyId.empty());
    EXPECT_NE(userKeyId, takenKeyId);
    EXPECT_EQ(takenKeyId, keyIdOf(takenCert, false));
    EXPECT_EQ(takenKeyId, keyIdOf(readText(identityFolder(otherHome) + "/" IDENTITY_LISTENER_FILE), false));
    // The pages of the first user do not trust what the other user serves.
    EXPECT_NE(0, echoTo("localhost", serviceCaPath()).curlCode);

    {
        // With every address held, the start-up fails.
        ServiceProcess user(kServicePath, "/tmp/tolvarine-user-output.txt");
        EXPECT_EQ(1, user.waitForExit());
        const std::string lines = user.output();
        // Root sees the other user's process, so the lines name it.
        EXPECT_EQ(6u, countOf(lines, " launch state: Fail, the address is held by tolvarine (pid " +
                                         std::to_string(attacker.pid()) + ", uid 65534)\n"))
            << lines;
    }
    attacker.sendSignal(SIGTERM);
    attacker.waitForExit();

    ServiceProcess user(kServicePath, kOutputPath);
    ASSERT_TRUE(user.waitUntilServing()) << user.output();
    EXPECT_EQ(200, echoTo("localhost", serviceCaPath()).status);
    EXPECT_NE(0, echoTo("localhost", serviceCaPath(otherHome)).curlCode);
}
