import type { OpcUaNode, SimDeviceProfile, SimRegisterDef } from './types'

// Keys are written in the order the back end's profile reader lists them;
// the boolean registers carry no limits.
function analog(
  nodeId: string,
  name: string,
  base: number,
  variance: number,
  noise: number,
  period: number,
  min: number,
  max: number,
): SimRegisterDef {
  return { nodeId, name, dataType: 'Double', base, variance, noise, period, min, max, isBool: false }
}

function flag(nodeId: string, name: string, base: number): SimRegisterDef {
  return { nodeId, name, dataType: 'Boolean', base, variance: 0, noise: 0, period: 100000, isBool: true }
}

export const DEVICE_TEMPLATES: Record<string, SimDeviceProfile> = {
  reactor: {
    id: 'reactor',
    name: 'Process Plant (Reactor R-101)',
    description: 'Chemical reactor — temperature, pressure, level, flow, pH',
    registers: [
      analog('ns=2;s=Reactor.Temperature', 'Temperature', 185.4, 1.2, 0.3, 25000, 175, 195),
      analog('ns=2;s=Reactor.Pressure', 'Pressure', 4.21, 0.08, 0.02, 20000, 3.5, 5),
      analog('ns=2;s=Reactor.Level', 'Level', 72.5, 1.5, 0.5, 30000, 50, 90),
      analog('ns=2;s=Reactor.AgitatorSpeed', 'AgitatorSpeed', 145, 2, 0.5, 15000, 130, 160),
      analog('ns=2;s=FeedFlow_Rate', 'FeedFlow', 12.4, 0.3, 0.1, 18000, 10, 15),
      analog('ns=2;s=ProductFlow_Rate', 'ProductFlow', 11.8, 0.25, 0.08, 20000, 9, 14),
      analog('ns=2;s=pH_Value', 'pH', 7.12, 0.05, 0.02, 15000, 6.5, 7.8),
      flag('ns=2;s=Reactor.Status.Running', 'Running', 1),
    ],
  },
  boiler: {
    id: 'boiler',
    name: 'Boiler System (B-201)',
    description: 'Steam boiler — pressure, water level, fuel flow, efficiency',
    registers: [
      analog('ns=2;s=Boiler.SteamPressure', 'SteamPressure', 10.5, 0.15, 0.05, 20000, 9, 12),
      analog('ns=2;s=Boiler.WaterLevel', 'WaterLevel', 55.2, 1.5, 0.5, 25000, 40, 70),
      analog('ns=2;s=Boiler.FuelFlow', 'FuelFlow', 2.4, 0.08, 0.02, 18000, 1.8, 3),
      analog('ns=2;s=Boiler.FeedWaterTemp', 'FeedWaterTemp', 95.4, 0.5, 0.2, 30000, 85, 105),
      analog('ns=2;s=Boiler.FlueGasTemp', 'FlueGasTemp', 285, 3, 1, 25000, 250, 320),
      flag('ns=2;s=Boiler.BurnerActive', 'BurnerActive', 1),
      analog('ns=2;s=Boiler.Efficiency', 'Efficiency', 87.2, 0.5, 0.1, 30000, 82, 92),
      flag('ns=2;s=Boiler.SafetyValve', 'SafetyValve', 0),
    ],
  },
}

/** The template with this id, or undefined (also for inherited names such as "toString"). */
export function findTemplate(id: string): SimDeviceProfile | undefined {
  return Object.hasOwn(DEVICE_TEMPLATES, id) ? DEVICE_TEMPLATES[id] : undefined
}

export const DEFAULT_TAGS: OpcUaNode[] = Object.values(DEVICE_TEMPLATES).flatMap((template) =>
  template.registers.map((register) => ({
    node_id: register.nodeId,
    name: register.name,
    data_type: register.dataType,
  })),
)
