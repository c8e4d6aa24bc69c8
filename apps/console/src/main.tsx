import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root, {
    // A view that fails is replaced by its error boundary; note it without alarming the console.
    onCaughtError: (error, info) => console.warn("view error", error, info.componentStack),
  }).render(<App />);
}
