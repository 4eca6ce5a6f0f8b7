export { startEventBridge } from "./bridge";
