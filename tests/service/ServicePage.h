// ServicePage: what the whole-service tests share: a page's request to the
// running service (trusting the CA of tests/support/ServiceSandbox.h's
// serviceCaPath), the units of its answer, and the service's profile (which
// also chooses where adapters run).
#pragma once

#include <string>

#include "ServiceTestClient.h"

// The request of a page of origin to the running service by the name
// localhost, on port over IPv4 (family 4) or IPv6 (6), with json as its
// parameter.
HttpRequest pageRequest(int port, int family, const std::string &json,
                        const std::string &origin = "https://localhost");

// The value of unit key of a result body; "(none)" when it has none and
// "(not a result body)" when the body is not one.
std::string unitOf(const HttpReply &reply, const std::string &key);

// writeServiceProfile: writes the service's profile
// /tmp/KTTolvarine/KTTolvarine.ini (folder 0700, file 0600) with the lines
// of keys in its section. When the environment sets
// TOLVARINE_TEST_ADAPTER_ISOLATION (the in-process run of the suite), an
// "Adapter Isolation" line with its value comes first. Call inside the
// sandbox, before the service starts. Returns false when it cannot.
bool writeServiceProfile(const std::string &keys = "");

// removeServiceProfile: removes /tmp/KTTolvarine with the profile, for a
// test that needs no copy folder made beforehand (it then runs with the
// default adapter isolation in both runs of the suite).
void removeServiceProfile();
