# Everyday commands of rigwarden. Each target installs the Debian packages it needs first
# (scripts/deps.sh), so a fresh machine needs nothing but this repository.
BUILD ?= build
ASAN_BUILD ?= build-asan
DEB_BUILD ?= build-deb
FUZZ_BUILD ?= build-fuzz
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
DEMO_PORT ?= 9070

.PHONY: all build test test-plain test-sanitize test-web test-deploy demo install deb bench soak fuzz clean format

all: build

# uPlot for the dashboard, and the browser tests' tools, from the lockfile.
NODE_MODULES = node_modules/.package-lock.json
$(NODE_MODULES): package-lock.json
	@scripts/deps.sh web
	npm ci --no-audit --no-fund
	@touch $@

# The programs and the dashboard only: a production build needs no test framework.
build: $(NODE_MODULES)
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIGWARDEN_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

test:
	@scripts/deps.sh test
	$(MAKE) test-plain test-tidy test-web test-deploy test-sanitize

test-plain: $(NODE_MODULES)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIGWARDEN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: $(NODE_MODULES)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRIGWARDEN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The dashboard's functions under node, then the dashboard itself in Debian's chromium driven by
# playwright-core, against a real rigwarden polling minersim devices from $(BUILD).
test-web: $(NODE_MODULES)
	node --test web/tests/core.test.js web/tests/history.test.js
	RIGWARDEN_BUILD=$(BUILD) node --test --test-concurrency=1 web/tests/browser.test.js web/tests/actions.browser.test.js

# DEMO_PORT=9071 make demo runs it beside a rigwarden that holds 9070.
demo: build
	@scripts/demo.sh $(BUILD) $(DEMO_PORT)

# Writes below PREFIX: run it as root for a system prefix such as /usr/local or /opt/....
# The unit is generated for PREFIX, so the build is configured with it.
install: $(NODE_MODULES)
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIGWARDEN_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --strip

# build-deb/rigwarden_VERSION_ARCH.deb (the service) and build-deb/rigwarden-sim_VERSION_ARCH.deb
# (minersim): install them with apt install ./build-deb/rigwarden_*.deb. Built with Debian's
# hardening flags (fortified functions, stack protector, read-only relocations bound at start).
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb: $(NODE_MODULES)
	@scripts/deps.sh deb
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DRIGWARDEN_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DRIGWARDEN_UNIT_DIR=/lib/systemd/system \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB

# The package passes lintian, its unit systemd-analyze verify and a security exposure of at
# most 2.0.
test-deploy: deb
	scripts/check-deploy.sh $(DEB_BUILD)

bench: $(NODE_MODULES)
	@scripts/deps.sh bench
	$(MAKE) build
	python3 bench/run.py $(BUILD)
	$(BUILD)/bench/render
	$(BUILD)/bench/store_bench 10000 $(BUILD)/store-bench
	python3 bench/minersim.py $(BUILD)
	python3 bench/poller.py $(BUILD)
	python3 bench/scan.py $(BUILD)
	python3 bench/alerting.py $(BUILD)
	python3 bench/scrape.py $(BUILD)
	node bench/dashboard.js $(BUILD)

soak:
	@scripts/deps.sh bench
	$(MAKE) build
	python3 bench/soak.py $(BUILD)

# Each target for FUZZ_SECONDS: the request helpers from fuzz/seeds, and each family's reading
# from its reply fixtures. What a run finds new stays in $(FUZZ_BUILD)/corpus for the next.
FUZZ_READINGS = avalon:tests/fixtures/devices antminer:tests/fixtures/devices/antminer \
                whatsminer:tests/fixtures/devices/whatsminer
fuzz:
	@scripts/deps.sh fuzz
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -DRIGWARDEN_FUZZ=ON -DRIGWARDEN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target request_fuzz $(foreach r,$(FUZZ_READINGS),$(firstword $(subst :, ,$(r)))_fuzz)
	mkdir -p $(FUZZ_BUILD)/corpus/request
	$(FUZZ_BUILD)/fuzz/request_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus/request fuzz/seeds
	set -e; for r in $(FUZZ_READINGS); do family=$${r%%:*}; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$family; \
	  $(FUZZ_BUILD)/fuzz/$${family}_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus/$$family $${r#*:}; \
	done

format:
	@scripts/deps.sh format
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

# clang-tidy with the committed .clang-tidy on the programs' code; any finding fails it.
tidy:
	@scripts/deps.sh test
	$(MAKE) test-tidy

test-tidy:
	cmake -S . -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	scripts/tidy.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
