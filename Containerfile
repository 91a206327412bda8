# SPDX-License-Identifier: BSD-2-Clause
# An image that holds the command alone: a static PIE built on Debian 12,
# copied into an empty image, run as an unprivileged user.
#   podman build -t quorvane-listener .
#   podman run --rm --network=host quorvane-listener 9000 > stream.bin
# or one image for each architecture, the foreign ones built under
# qemu-user-static, in a manifest list:
#   podman build --platform linux/amd64,linux/arm64 --manifest quorvane-listener:multiarch .
# BASE may name a local image, for a build without a registry; for a
# manifest list's build, a local manifest list that has each platform.
# .containerignore keeps the context to what is copied below.
ARG BASE=debian:bookworm-slim

FROM ${BASE} AS build
RUN apt-get update && \
    apt-get install -y --no-install-recommends cmake ninja-build g++ && \
    rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt CMakePresets.json ./
COPY cmake cmake
COPY cmd cmd
COPY pkg pkg
COPY doc doc
RUN cmake --workflow --preset static && \
    cmake --install build/static --prefix /out --strip

FROM scratch
COPY --from=build /out/bin/quorvane_listener /quorvane_listener
# An empty image has no passwd file, so the user is a number: nobody's.
USER 65534:65534
ENTRYPOINT ["/quorvane_listener"]
