// What the user may do in the open channel, by its permissions on the service.
export interface ChannelRights {
  view: boolean;
  read: boolean;
  write: boolean;
  manageMessages: boolean;
  attachFiles: boolean;
  connect: boolean;
  speak: boolean;
}
