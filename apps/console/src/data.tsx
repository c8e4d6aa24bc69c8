import { createContext, useContext } from "react";
import { sampleBundle } from "./api/sample";
import type { DataBundle } from "./api/types";

/** The current bundle; a view drawn outside the shell sees the sample. */
export const BundleContext = createContext<DataBundle>(sampleBundle);

export function useBundle(): DataBundle {
  return useContext(BundleContext);
}
