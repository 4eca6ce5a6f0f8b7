import { toast } from "sonner";
import { errorMessage } from "./ipc";

export async function copyText(text: string, successMessage?: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    if (successMessage) toast.success(successMessage);
    return true;
  } catch (err) {
    toast.error("Could not copy to the clipboard", { description: errorMessage(err) });
    return false;
  }
}

export async function readText(): Promise<string | undefined> {
  try {
    return await navigator.clipboard.readText();
  } catch (err) {
    toast.error("Could not read the clipboard", { description: errorMessage(err) });
    return undefined;
  }
}
