/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the management API, e.g. http://127.0.0.1:8787 (no trailing slash). */
  readonly VITE_VELTRO_API_BASE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
