# Thin front over CMake; every target installs what it needs first.
.PHONY: build test run demo clean

build:
	bash scripts/install-deps.sh
	cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C build/plain

test:
	bash scripts/test.sh

# Runs the controller against an Agency: make run AGENCY=host:port ARGS="--debug"
run: build
	./build/plain/main/controller --agency "$(or $(AGENCY),127.0.0.1:9191)" $(ARGS)

# Shows the whole road on the screen: WebDAV server, local Agency and controller; ends by itself.
demo:
	bash scripts/install-deps.sh
	cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C build/plain controller agency sample_agent_packages
	bash scripts/demo.sh build/plain

clean:
	rm -rf build

# Builds the Debian package of the service: build/package/controller_<version>_<arch>.deb
.PHONY: package
package:
	bash scripts/install-deps.sh
	cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C build/plain controller
	cpack --config build/plain/CPackConfig.cmake -G DEB -B build/package

# Builds the benchmarks (Release) and runs each of them; numbers vary with the machine's load.
.PHONY: bench
bench:
	bash scripts/install-deps.sh
	cmake -S . -B build/bench -G Ninja -DCONTROLLER_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	ninja -C build/bench $$(ninja -C build/bench -t targets all | sed -n 's|^\(bench/[a-z0-9_]*_bench\): .*|\1|p')
	for b in build/bench/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done
