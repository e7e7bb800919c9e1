# The everyday commands: `make run`, `make test` and `make install`. Each installs what is missing
# first.
.PHONY: run test install uninstall release build bootstrap bench clean

bootstrap:
	@scripts/bootstrap

run: bootstrap
	@scripts/run

test: bootstrap
	@scripts/test

# Builds the optimised program and installs it for the current user (scripts/install says what
# goes where); FROM=<build folder> installs that build instead, as it is.
install: bootstrap
	@if [ -n "$(FROM)" ]; then scripts/install --from "$(FROM)"; else scripts/build-release && scripts/install; fi

uninstall:
	@scripts/install --uninstall

# A signed release and its feed for the updater: make release FEED=https://.../feed.json
# KEY=<minisign secret key> [PUB=<public key>] [NOTES=<notes file>] (scripts/package).
release: bootstrap
	@scripts/package --build --feed "$(FEED)" --key "$(KEY)" $(if $(PUB),--pub "$(PUB)") $(if $(NOTES),--notes "$(NOTES)")

build: bootstrap
	@cmake --preset dev >/dev/null && cmake --build --preset dev

bench: bootstrap
	@cmake --preset release >/dev/null && cmake --build --preset release && scripts/bench

clean:
	rm -rf build
