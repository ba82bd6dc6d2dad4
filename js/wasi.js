// The few WASI imports vorn.wasm needs, for browsers (and Node alike): random
// bytes for the hash tables' secret, and stubs for the rest, which the engine
// never reaches in normal operation (its only output is its return values).
const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;

export function wasiImports(getMemory, getRandomValues) {
  const view = () => new DataView(getMemory().buffer);
  return {
    random_get(pointer, length) {
      const bytes = new Uint8Array(getMemory().buffer, pointer, length);
      // getRandomValues fills at most 65536 bytes a call.
      for (let at = 0; at < length; at += 65536) getRandomValues(bytes.subarray(at, Math.min(length, at + 65536)));
      return ERRNO_SUCCESS;
    },
    environ_sizes_get(countPointer, sizePointer) {
      view().setUint32(countPointer, 0, true);
      view().setUint32(sizePointer, 0, true);
      return ERRNO_SUCCESS;
    },
    environ_get() {
      return ERRNO_SUCCESS;
    },
    // Writes to stderr (a C library diagnostic) are counted as written and dropped.
    fd_write(fd, iovs, iovsLength, writtenPointer) {
      let written = 0;
      for (let i = 0; i < iovsLength; i++) written += view().getUint32(iovs + 8 * i + 4, true);
      view().setUint32(writtenPointer, written, true);
      return ERRNO_SUCCESS;
    },
    fd_seek() {
      return ERRNO_BADF;
    },
    fd_close() {
      return ERRNO_BADF;
    },
    proc_exit(code) {
      throw new WebAssembly.RuntimeError(`vorn.wasm exited with code ${code}`);
    },
  };
}
