// The page's one voice connection, handed down by the voice root to the
// screens that show or steer it (the user panel among them).
import { createContext, useContext, useEffect, useState } from "react";
import { IDLE_STATE, type VoiceConnection, type VoiceState } from "./voiceConnection";

export const VoiceConnectionContext = createContext<VoiceConnection | null>(null);

export function useVoiceConnection(): VoiceConnection | null {
  return useContext(VoiceConnectionContext);
}

// The connection's state, re-rendered on every change; idle without a connection.
export function useVoiceState(): VoiceState {
  const connection = useVoiceConnection();
  const [state, setState] = useState<VoiceState>(() => connection?.getState() ?? IDLE_STATE);
  useEffect(() => {
    if (!connection) {
      setState(IDLE_STATE);
      return;
    }
    setState(connection.getState());
    return connection.subscribe(setState);
  }, [connection]);
  return state;
}
