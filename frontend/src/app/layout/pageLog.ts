// The page log as the layout modules take it.
import { diagnostic } from "../../platform/diagnostics";
import type { PageLog } from "../../service/serverUnavailable";

export const pageLog: PageLog = (level, message, context, data) => diagnostic(level, context, message, data);
