// A person's presence status as the page names it.
export const friendStatusText = (status: string) =>
  status === "offline" ? "Не в сети" : status === "idle" ? "Неактивен" : status === "dnd" ? "Не беспокоить" : "В сети";
