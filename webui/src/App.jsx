import { useEffect } from "react";
import { juceBridge } from "./bridge/JuceBridgeManager.js";

// Placeholder root; the panels replace its body. The "ready" call starts the native side's
// initial push and stays with whatever App becomes.
export default function App() {
  useEffect(() => {
    juceBridge.whenReady(() => {
      juceBridge.callNative("system_action", "ready");
    });
  }, []);

  return <div id="app" />;
}
