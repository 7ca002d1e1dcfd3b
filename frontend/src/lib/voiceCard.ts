// The texts of the card over a voice channel that the user is not in.
export type VoiceCardInput = { connecting: boolean; canConnect: boolean; canSpeak: boolean };

export function voiceCardTexts({ connecting, canConnect, canSpeak }: VoiceCardInput): { text: string; button: string; disabled: boolean } {
  if (connecting) return { text: "Подключаемся…", button: "Подключаемся…", disabled: true };
  if (!canConnect) return { text: "Канал виден, но ваша роль не даёт права подключаться к звонку.", button: "Нет доступа", disabled: true };
  return {
    text: canSpeak ? "Нажмите подключиться, чтобы войти в голосовой канал." : "Вы можете подключиться и слушать участников, но говорить в этом канале нельзя.",
    button: "Подключиться",
    disabled: false,
  };
}
