import { useEffect } from "react";
import { juceBridge } from "./bridge/JuceBridgeManager.js";

// Placeholder root until the panels arrive: the product name in the header's place. The "ready"
// call starts the native side's initial push and stays with whatever App becomes.
export default function App() {
  useEffect(() => {
    juceBridge.whenReady(() => {
      juceBridge.callNative("system_action", "ready");
    });
  }, []);

  return (
    <div id="app" style={{ padding: "4px 24px", fontFamily: "Jost, sans-serif" }}>
      <span style={{ color: "#4fc3f7", fontWeight: 600, fontSize: "0.875rem" }}>Quillotron</span>
    </div>
  );
}
