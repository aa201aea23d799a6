# The two entry points: `make run` and `make test`. Both install what is
# missing, configure CMake into build/ and build; run then starts the
# service in the foreground, test runs every test through ctest.

BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: run test deps configure build clean

deps:
	@bash tools/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Before the service starts, say where this user's CA is (the service makes
# it on its first start) and how browsers (and curl) come to trust it; the
# trust tool tells whether they already do.
run: build
	@data="$${XDG_DATA_HOME:-}"; case "$$data" in /*) ;; *) data="$$HOME/.local/share" ;; esac; \
	ca="$$data/tolvarine/tolvarine-ca.pem"; \
	echo "CA certificate of your identity: $$ca"; \
	if [ ! -e "$$ca" ]; then \
	  echo "  made by the service on this first start; then trust it:  tools/tolvarine-trust add"; \
	elif tools/tolvarine-trust status >/dev/null 2>&1; then \
	  echo "  already trusted in your browsers' certificate databases"; \
	else \
	  echo "  trust it in your browsers:  tools/tolvarine-trust add"; \
	fi; \
	echo "  for curl and other tools:   sudo tools/tolvarine-trust --system add $$ca"; \
	echo "  (or curl --cacert $$ca ...; tools/tolvarine-trust --help tells more)"
	@$(BUILD)/bin/tolvarine

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
