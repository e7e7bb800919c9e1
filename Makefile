# The two everyday commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test build bootstrap bench clean

bootstrap:
	@scripts/bootstrap

run: bootstrap
	@scripts/run

test: bootstrap
	@scripts/test

build: bootstrap
	@cmake --preset dev >/dev/null && cmake --build --preset dev

bench: bootstrap
	@cmake --preset release >/dev/null && cmake --build --preset release && scripts/bench

clean:
	rm -rf build
