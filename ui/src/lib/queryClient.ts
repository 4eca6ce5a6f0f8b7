import { QueryClient } from "@tanstack/react-query";

// One cache for the whole interface, outside the view tree, so the event
// bridge can mark cached listings stale.
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: false, refetchOnWindowFocus: false, staleTime: 5000 },
  },
});
